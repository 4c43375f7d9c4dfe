<?php
// A tiny REST resource: the note note.php?id=ID, kept in a file of the system's temporary folder.
//   PUT      the body becomes the note: 201 when new, 204 when replaced
//   PATCH    the body is appended to the note: 204 (404 when there is none)
//   GET      {"result": {"id": ..., "text": ...}} (404 when there is none); HEAD the same head
//   DELETE   204 (404 when there is none)
// Every answer about a note carries its ETag; a PUT or PATCH with an If-Match that differs
// from it is refused with 412.
header('Content-Type: application/json');
function answer(int $status, ?array $body = null): never
{
    http_response_code($status);
    if ($body !== null) {
        echo json_encode($body);
    }
    exit;
}
$id = $_GET['id'] ?? '';
if ($id === '') {
    answer(400, ['error' => ['code' => 400, 'message' => 'no id']]);
}
$folder = sys_get_temp_dir() . '/playrun-example-notes';
@mkdir($folder, 0700);
$path = $folder . '/' . sha1($id);
$text = is_file($path) ? file_get_contents($path) : null;
$method = $_SERVER['REQUEST_METHOD'];
$missing = ['error' => ['code' => 404, 'message' => "no note $id"]];
if ($text !== null) {
    header('ETag: "' . sha1($text) . '"');
}
$ifMatch = $_SERVER['HTTP_IF_MATCH'] ?? null;
if (($method === 'PUT' || $method === 'PATCH') && $ifMatch !== null
    && ($text === null || $ifMatch !== '"' . sha1($text) . '"')) {
    answer(412, ['error' => ['code' => 412, 'message' => 'the note has changed']]);
}
switch ($method) {
    case 'PUT':
    case 'PATCH':
        if ($method === 'PATCH' && $text === null) {
            answer(404, $missing);
        }
        $new = ($method === 'PATCH' ? $text : '') . file_get_contents('php://input');
        file_put_contents($path, $new);
        header('ETag: "' . sha1($new) . '"');
        answer($text === null ? 201 : 204);
    case 'GET':
    case 'HEAD':
        $text === null ? answer(404, $missing) : answer(200, ['result' => ['id' => $id, 'text' => $text]]);
    case 'DELETE':
        if ($text === null) {
            answer(404, $missing);
        }
        unlink($path);
        header_remove('ETag');
        answer(204);
    default:
        header('Allow: GET, HEAD, PUT, PATCH, DELETE');
        answer(405);
}
