<?php
// Counts the runs that called it, in a file of the system's temporary directory:
//   ?name=N&run=R&fail_at=K   answers {"result": runs} with status 200, or status 500 once K
//                             different values of run have been seen.
// Runs are counted, not calls: an HTTP client may send a request again.
$name = preg_replace('/[^A-Za-z0-9_-]/', '', $_GET['name'] ?? 'counter');
$file = sys_get_temp_dir() . "/playrun-counter-$name";
$runs = array_filter(explode("\n", strval(@file_get_contents($file))));
$run = strval($_GET['run'] ?? '');
if (!in_array($run, $runs, true))
    $runs[] = $run;
file_put_contents($file, implode("\n", $runs));
header('Content-Type: application/json');
if (count($runs) >= intval($_GET['fail_at'] ?? PHP_INT_MAX))
    http_response_code(500);
echo json_encode(['result' => count($runs)]);
