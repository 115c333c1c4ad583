#!/bin/sh
# A fake office that never opens its pipe: it and its child must be killed.
[ -n "$FAKE_OFFICE_PIDS" ] && echo $$ >> "$FAKE_OFFICE_PIDS"
sleep 600 &
[ -n "$FAKE_OFFICE_PIDS" ] && echo $! >> "$FAKE_OFFICE_PIDS"
wait
