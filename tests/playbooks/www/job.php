<?php
// A job that a playbook polls until it ends, counted in a file of the system's temporary
// directory:
//   ?name=N&done_after=K   answers {"result": {"state": "running", "calls": n}} until the K-th
//                          call, then {"result": {"state": "done", ...}} and forgets the count.
$name = preg_replace('/[^A-Za-z0-9_-]/', '', $_GET['name'] ?? 'job');
$file = sys_get_temp_dir() . "/playrun-job-$name";
$calls = intval(@file_get_contents($file)) + 1;
$done = $calls >= intval($_GET['done_after'] ?? 3);
if ($done)
    @unlink($file);
else
    file_put_contents($file, strval($calls));
header('Content-Type: application/json');
echo json_encode(['result' => ['state' => $done ? 'done' : 'running', 'calls' => $calls]]);
