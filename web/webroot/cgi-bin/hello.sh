#!/bin/sh
# Sample CGI program: echoes its request.
printf 'Content-Type: text/plain\r\n\r\n'
printf 'Hello from %s\n' "$SCRIPT_NAME"
printf 'method %s, query %s\n' "$REQUEST_METHOD" "$QUERY_STRING"
if [ "${CONTENT_LENGTH:-0}" -gt 0 ]; then
  printf 'body: '
  cat
  printf '\n'
fi
