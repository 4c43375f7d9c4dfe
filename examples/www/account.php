<?php
// A JSON API page in the daemon's reply shape: {"result": ...} or {"error": {...}}.
//   account.php?id=N          the account N (1 and 2 exist)
//   account.php?id=N&fail=1   an error reply
header('Content-Type: application/json');
$accounts = [
    1 => ['id' => 1, 'name' => 'ada', 'active' => true, 'balance' => 12.5, 'tags' => ['admin']],
    2 => ['id' => 2, 'name' => 'grace', 'active' => false, 'balance' => 0, 'tags' => []],
];
$id = intval($_GET['id'] ?? 0);
if (isset($_GET['fail']) || !isset($accounts[$id])) {
    http_response_code(isset($accounts[$id]) ? 500 : 404);
    echo json_encode(['error' => ['code' => 404, 'message' => "no account $id"]]);
    exit;
}
echo json_encode(['result' => $accounts[$id]]);
