#pragma once
// Sheet, table and name references inside SpreadsheetML formula text (English
// function names, A1 style, no leading "="), found with a tokenizer rather than a
// pattern, so that string literals and quoted names are never touched.
