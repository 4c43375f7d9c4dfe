<?php
// Answers what it received: the method, the query (a name given more than once maps to the
// list of its values, which PHP's own $_GET would cut to the last one), the headers (names in
// lower case), the cookies, the size of the body, and its own origin as the client addressed it.
header('Content-Type: application/json');
$query = [];
foreach (explode('&', $_SERVER['QUERY_STRING'] ?? '') as $pair) {
    if ($pair === '') {
        continue;
    }
    [$name, $value] = array_map('urldecode', explode('=', $pair, 2) + [1 => '']);
    $query[$name] = array_key_exists($name, $query) ? [...(array) $query[$name], $value] : $value;
}
echo json_encode(['result' => [
    'method' => $_SERVER['REQUEST_METHOD'],
    'query' => (object) $query,
    'headers' => (object) array_change_key_case(getallheaders()),
    'cookies' => (object) $_COOKIE,
    'body_length' => strlen(file_get_contents('php://input')),
    'origin' => 'http://' . $_SERVER['HTTP_HOST'],
]]);
