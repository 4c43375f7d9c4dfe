<?php
// Answers after ?ms=N milliseconds (default 1000, at most 60000).
$ms = isset($_GET['ms']) ? max(0, min(60000, intval($_GET['ms']))) : 1000;
usleep($ms * 1000);
header('Content-Type: text/plain');
echo "slept $ms ms";
