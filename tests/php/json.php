<?php
// A daemon-style JSON answer: ?error=MESSAGE[&code=N] gives an error element,
// ?result=JSON gives that result (text that is not JSON is taken as a string), else result "OK".
header('Content-Type: application/json');
if (isset($_GET['error'])) {
    $code = isset($_GET['code']) ? intval($_GET['code']) : -32000;
    echo json_encode(['error' => ['code' => $code, 'message' => $_GET['error']]]);
    exit;
}
$result = 'OK';
if (isset($_GET['result'])) {
    $decoded = json_decode($_GET['result'], true);
    $result = json_last_error() === JSON_ERROR_NONE ? $decoded : $_GET['result'];
}
echo json_encode(['result' => $result]);
