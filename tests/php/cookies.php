<?php
// Sets the cookies of ?set=name:value,... and expires those of ?expire=name,... (with
// Max-Age=0, or with an Expires date in the past for ?expire_by=date); echoes the cookies
// the request carried.
foreach (array_filter(explode(',', $_GET['set'] ?? '')) as $pair) {
    [$name, $value] = explode(':', $pair, 2);
    header("Set-Cookie: $name=$value; Path=/; HttpOnly", false);
}
foreach (array_filter(explode(',', $_GET['expire'] ?? '')) as $name) {
    if (($_GET['expire_by'] ?? '') === 'date')
        header("Set-Cookie: $name=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/", false);
    else
        header("Set-Cookie: $name=gone; Max-Age=0; Path=/", false);
}
header('Content-Type: application/json');
echo json_encode(['cookies' => (object)$_COOKIE]);
