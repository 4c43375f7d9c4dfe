<?php
// Echoes what the request carried, as JSON: method, query, form fields, the raw body and
// the JSON it holds, uploaded files with their size and content, cookies and the headers.
// Each answer is also appended as a line to playrun-echo-PORT in the system's temporary
// directory, so that a test reads what the server received without trusting the runner.
// The answer carries the echo as its result, for the checks of a playbook.
$headers = [];
foreach (getallheaders() as $name => $value)
    $headers[strtolower($name)] = $value;
$raw = file_get_contents('php://input');
$files = [];
foreach ($_FILES as $field => $file) {
    $files[$field] = [
        'name' => $file['name'],
        'type' => $file['type'],
        'size' => $file['size'],
        'error' => $file['error'],
        'md5' => $file['error'] === UPLOAD_ERR_OK ? md5_file($file['tmp_name']) : null,
        'content' => $file['error'] === UPLOAD_ERR_OK && $file['size'] <= 4096 ? file_get_contents($file['tmp_name']) : null,
    ];
}
$echo = json_encode([
    'method' => $_SERVER['REQUEST_METHOD'],
    'uri' => $_SERVER['REQUEST_URI'],
    'query' => $_GET,
    'form' => $_POST,
    'body' => $raw,
    'body_length' => strlen($raw),
    'json' => json_decode($raw),
    'files' => (object)$files,
    'cookies' => (object)$_COOKIE,
    'headers' => (object)$headers,
]);
file_put_contents(sys_get_temp_dir() . '/playrun-echo-' . $_SERVER['SERVER_PORT'], "$echo\n", FILE_APPEND);
header('Content-Type: application/json');
header('X-Echo-Method: ' . $_SERVER['REQUEST_METHOD']);
// ?quiet=1 answers without the echo, for a test of what the runner itself shows.
echo empty($_GET['quiet']) ? '{"result": ' . $echo . '}' : '{"result": {}}';
