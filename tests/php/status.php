<?php
// Answers with the status code ?code=N (default 200) and a short text body.
$code = isset($_GET['code']) ? intval($_GET['code']) : 200;
http_response_code($code);
header('Content-Type: text/plain');
echo "status $code";
