<?php
// The page behind the login: the session's user, or 401 without a session.
session_save_path(sys_get_temp_dir());
session_start();
header('Content-Type: application/json');
if (!isset($_SESSION['user'])) {
    http_response_code(401);
    echo json_encode(['error' => 'not logged in']);
    exit;
}
echo json_encode(['result' => ['user' => $_SESSION['user'], 'method' => $_SERVER['REQUEST_METHOD']]]);
