<?php
// Answers with the status ?code= and a Location of ?to=, after taking what a redirected
// request would carry: its method and body must not matter to the answer.
http_response_code(intval($_GET['code'] ?? 302));
header('Location: ' . ($_GET['to'] ?? 'echo.php'));
header('X-Redirect-Method: ' . $_SERVER['REQUEST_METHOD']);
echo 'redirecting';
