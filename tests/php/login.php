<?php
// A login form's target: the right password starts a PHP session and sends the browser on
// with 303 to the page behind it; a wrong one answers 403.
session_save_path(sys_get_temp_dir());
if ($_SERVER['REQUEST_METHOD'] !== 'POST' || ($_POST['password'] ?? '') !== 'open sesame') {
    http_response_code(403);
    echo 'wrong password';
    exit;
}
session_start();
$_SESSION['user'] = $_POST['user'] ?? '';
header('Location: home.php', true, 303);
