<?php
// Counts its calls in a file of the system's temporary directory:
//   ?name=N&fail_at=K   answers {"result": count} with status 200, or status 500 from the K-th call on.
$name = preg_replace('/[^A-Za-z0-9_-]/', '', $_GET['name'] ?? 'counter');
$file = sys_get_temp_dir() . "/playrun-counter-$name";
$count = intval(@file_get_contents($file)) + 1;
file_put_contents($file, strval($count));
header('Content-Type: application/json');
if ($count >= intval($_GET['fail_at'] ?? PHP_INT_MAX))
    http_response_code(500);
echo json_encode(['result' => $count]);
