<?php
// A JSON API: POST {"items": [{"price": P, "qty": Q}, ...], "coupon": "..."} with the header
// "Authorization: Bearer demo-key" answers the order's total.
//   401 without the key, 415 for a body that is not application/json, 400 for one that is no
//   JSON object with items.
header('Content-Type: application/json');
function fail(int $status, string $message): never
{
    http_response_code($status);
    echo json_encode(['error' => ['code' => $status, 'message' => $message]]);
    exit;
}
if ($_SERVER['REQUEST_METHOD'] !== 'POST') {
    header('Allow: POST');
    fail(405, 'POST only');
}
if (($_SERVER['HTTP_AUTHORIZATION'] ?? '') !== 'Bearer demo-key') {
    fail(401, 'no valid API key');
}
if (!str_starts_with($_SERVER['CONTENT_TYPE'] ?? '', 'application/json')) {
    fail(415, 'send application/json');
}
$order = json_decode(file_get_contents('php://input'), true);
if (!is_array($order) || !is_array($order['items'] ?? null)) {
    fail(400, 'no items');
}
$total = 0;
foreach ($order['items'] as $item) {
    if (!is_numeric($item['price'] ?? null) || !is_int($item['qty'] ?? null)) {
        fail(400, 'each item needs a number price and an integer qty');
    }
    $total += $item['price'] * $item['qty'];
}
$discount = ($order['coupon'] ?? null) === 'TENOFF' ? 10 : 0;
echo json_encode(['result' => [
    'count' => count($order['items']),
    'total' => $total * (100 - $discount) / 100,
    'discount' => $discount,
]]);
