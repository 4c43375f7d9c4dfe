<?php
// A JSON body that is an array, not an object.
header('Content-Type: application/json');
echo json_encode([1, 2, 3]);
