#pragma once
// libzip turns the time of every entry into local time whenever it opens or writes
// an archive, and glibc, with TZ unset, looks at /etc/localtime again on each such
// call, under a lock the whole process shares: a merge of twenty small books did so
// some 1,500 times, its checking threads waiting on one another. Naming that same
// file in TZ makes glibc read it once; the zone stays the machine's.

namespace workbook {

// Call first thing in main(), before any thread starts; leaves a TZ already set.
void readTimeZoneOnce();

} // namespace workbook
