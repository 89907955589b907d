#pragma once
// Installs the match folder's screens behind VXMatchScreens
// (app/views/vx_match_screens.h), so screens of folders below this one can
// open the match detail screen and the campaign page. The launch calls it
// once; calling it again changes nothing.
void installMatchScreens();
