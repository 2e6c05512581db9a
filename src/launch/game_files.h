#pragma once

// The names of the two files the launcher looks for in its own folder. They
// are literals, so that each text naming them is joined with them at compile
// time and the names stand here alone.
#define TUMBLEWICK_PLAYER_NAME L"flash.exe"
#define TUMBLEWICK_MOVIE_NAME L"game.swf"
