<?php
// The page behind the login: who is logged in, from the PHP session, and how often this page
// was seen in it. Without a session cookie: 401 and an error reply.
header('Content-Type: application/json');
if (isset($_COOKIE[session_name()])) {
    session_start();
}
if (!isset($_SESSION['user'])) {
    http_response_code(401);
    echo json_encode(['error' => ['code' => 401, 'message' => 'not logged in']]);
    exit;
}
$_SESSION['visits']++;
echo json_encode(['result' => ['user' => $_SESSION['user'], 'visits' => $_SESSION['visits']]]);
