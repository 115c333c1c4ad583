#!/bin/sh
# A fake office that crashes right after it was started.
[ -n "$FAKE_OFFICE_PIDS" ] && echo $$ >> "$FAKE_OFFICE_PIDS"
kill -SEGV $$
