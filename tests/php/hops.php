<?php
// A chain of redirects that logs every request it gets, one line each, in a file of the
// system's temporary directory:
//   ?run=R&codes=302,301[&absolute=1]   redirects with the first code to itself with the rest
//                                       of the codes (a full URL with absolute=1), and answers
//                                       ONE-LINE-BODY once no code is left.
// The log, playrun-hops-R, lets a test count the requests that reached the server.
$run = preg_replace('/[^A-Za-z0-9_-]/', '', $_GET['run'] ?? 'hops');
$codes = array_values(array_filter(explode(',', strval($_GET['codes'] ?? ''))));
file_put_contents(sys_get_temp_dir() . "/playrun-hops-$run", $_SERVER['REQUEST_URI'] . "\n", FILE_APPEND);
header('X-Hop: ' . count($codes));
if ($codes) {
    $next = 'hops.php?' . http_build_query(['run' => $run, 'codes' => implode(',', array_slice($codes, 1)),
                                            'absolute' => $_GET['absolute'] ?? '']);
    if (!empty($_GET['absolute']))
        $next = "http://{$_SERVER['HTTP_HOST']}/$next";
    http_response_code(intval($codes[0]));
    header("Location: $next");
    echo "redirect body of hop " . count($codes);
    exit;
}
header('Content-Type: text/plain');
echo 'ONE-LINE-BODY';
