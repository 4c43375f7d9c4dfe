<?php
// The default page: a small JSON object.
header('Content-Type: application/json');
echo json_encode(['result' => 'OK']);
