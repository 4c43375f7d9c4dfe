<?php
// Echoes the request headers that the runner sets; null for one that was not sent.
header('Content-Type: application/json');
echo json_encode([
    'skeintok' => $_SERVER['HTTP_SKEINTOK'] ?? null,
    'user_agent' => $_SERVER['HTTP_USER_AGENT'] ?? null,
]);
