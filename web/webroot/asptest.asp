<html>
<head><title>Script page</title></head>
<body>
<p><% aspTest("Jane Doe", "12 Harbour Street"); %></p>
<p><% write("Written by the page itself."); %></p>
</body>
</html>
