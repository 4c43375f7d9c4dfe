<?php
// An HTML body of three lines: the first break is CR LF, the second LF alone.
header('Content-Type: text/html; charset=utf-8');
echo "<p>one</p>\r\n<p>two</p>\n<p>three</p>";
