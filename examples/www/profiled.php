<?php
// Tells whether the request carried a profiling token, and which one.
header('Content-Type: application/json');
$token = $_SERVER['HTTP_SKEINTOK'] ?? null;
echo json_encode(['result' => ['profiled' => $token !== null, 'token' => $token]]);
