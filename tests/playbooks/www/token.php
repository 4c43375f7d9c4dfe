<?php
// The profiling token the request carried, or null.
header('Content-Type: application/json');
echo json_encode(['result' => ['token' => $_SERVER['HTTP_SKEINTOK'] ?? null]]);
