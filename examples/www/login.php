<?php
// A login form with a PHP session, as the installations' own pages have them.
//   GET                              the form
//   POST user=..&password=..         303 to home.php, the session cookie set
//                                    (401 and an error reply when they are wrong)
$users = ['ada' => 'lovelace', 'grace' => 'hopper'];
if ($_SERVER['REQUEST_METHOD'] !== 'POST') {
    echo "<!doctype html>\n<title>Log in</title>\n",
        "<form method=post action=login.php>\n",
        "<input name=user> <input name=password type=password> <button>Log in</button>\n",
        "</form>\n";
    exit;
}
$user = $_POST['user'] ?? '';
$password = $_POST['password'] ?? '';
if (!isset($users[$user]) || !hash_equals($users[$user], $password)) {
    http_response_code(401);
    header('Content-Type: application/json');
    echo json_encode(['error' => ['code' => 401, 'message' => 'wrong user or password']]);
    exit;
}
session_start();
$_SESSION['user'] = $user;
$_SESSION['visits'] = 0;
header('Location: home.php', true, 303);
