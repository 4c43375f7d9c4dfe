<?php
// A page in the daemon's reply shape, driven by the query:
//   ?result=JSON            {"result": JSON} (a text that is not JSON is taken as a string)
//   ?error=TEXT[&code=N]    {"error": {"code": N, "message": TEXT}}
//   ?raw=TEXT               TEXT as it is, as text/plain
//   &status=N               the HTTP status code (default 200)
http_response_code(intval($_GET['status'] ?? 200));
if (isset($_GET['raw'])) {
    header('Content-Type: text/plain');
    echo $_GET['raw'];
    exit;
}
header('Content-Type: application/json');
if (isset($_GET['error'])) {
    echo json_encode(['error' => ['code' => intval($_GET['code'] ?? -32000), 'message' => $_GET['error']]]);
    exit;
}
$result = 'OK';
if (isset($_GET['result'])) {
    $decoded = json_decode($_GET['result'], true);
    $result = json_last_error() === JSON_ERROR_NONE ? $decoded : $_GET['result'];
}
echo json_encode(['result' => $result]);
