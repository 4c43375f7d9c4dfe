<?php
// POST ends the session and tells the client to drop its cookie (an Expires in the past).
if ($_SERVER['REQUEST_METHOD'] !== 'POST') {
    http_response_code(405);
    header('Allow: POST');
    exit;
}
if (isset($_COOKIE[session_name()])) {
    session_start();
    session_destroy();
}
setcookie(session_name(), '', ['expires' => 1, 'path' => '/']);
http_response_code(204);
