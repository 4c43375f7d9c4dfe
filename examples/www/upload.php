<?php
// POST multipart/form-data with a text field "title" and a file part "report": answers what
// arrived of the file (its name, the type the client gave, its size, lines and SHA-1).
header('Content-Type: application/json');
$file = $_FILES['report'] ?? null;
if ($_SERVER['REQUEST_METHOD'] !== 'POST' || $file === null || $file['error'] !== UPLOAD_ERR_OK) {
    http_response_code(400);
    echo json_encode(['error' => ['code' => 400, 'message' => 'no file in the part "report"']]);
    exit;
}
$content = file_get_contents($file['tmp_name']);
echo json_encode(['result' => [
    'title' => $_POST['title'] ?? null,
    'name' => $file['name'],
    'type' => $file['type'],
    'size' => $file['size'],
    'lines' => substr_count($content, "\n"),
    'sha1' => sha1($content),
]]);
