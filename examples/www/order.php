<?php
// Post, redirect, get: POST item=..&qty=.. keeps an order and answers 303 with the Location of
// order.php?id=N; GET order.php?id=N shows it, with the method and the size of the body that
// came with the request (none after a 303). Orders live in a file of the temporary folder.
header('Content-Type: application/json');
$folder = sys_get_temp_dir() . '/playrun-example-orders';
@mkdir($folder, 0700);
if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    $qty = filter_var($_POST['qty'] ?? null, FILTER_VALIDATE_INT, ['options' => ['min_range' => 1]]);
    if (($_POST['item'] ?? '') === '' || $qty === false) {
        http_response_code(400);
        echo json_encode(['error' => ['code' => 400, 'message' => 'an order needs an item and a qty']]);
        exit;
    }
    $id = bin2hex(random_bytes(4));
    file_put_contents("$folder/$id", json_encode(['item' => $_POST['item'], 'qty' => $qty]));
    header("Location: order.php?id=$id", true, 303);
    exit;
}
$id = $_GET['id'] ?? '';
$order = ctype_xdigit($id) && is_file("$folder/$id") ? json_decode(file_get_contents("$folder/$id"), true) : null;
if ($order === null) {
    http_response_code(404);
    echo json_encode(['error' => ['code' => 404, 'message' => "no order $id"]]);
    exit;
}
echo json_encode(['result' => $order + [
    'id' => $id,
    'method' => $_SERVER['REQUEST_METHOD'],
    'body_length' => strlen(file_get_contents('php://input')),
]]);
