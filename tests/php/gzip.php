<?php
// A gzip-compressed body: ?mb=N megabytes of 'z' (default 1), or with ?damaged=1 a body that
// says it is gzip and is not a valid stream.
header('Content-Type: text/plain');
header('Content-Encoding: gzip');
if (!empty($_GET['damaged'])) {
    $body = gzencode('a page that will not arrive');
    $body[12] = chr(ord($body[12]) ^ 0x5a);
    echo $body;
    exit;
}
echo gzencode(str_repeat('z', intval($_GET['mb'] ?? 1) * 1024 * 1024));
