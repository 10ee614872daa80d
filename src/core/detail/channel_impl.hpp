#pragma once
// Template parts of the channels (filled in with the implementation).
