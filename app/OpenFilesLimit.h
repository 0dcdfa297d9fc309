#pragma once

// Every client costs a descriptor: take all the open-files limit allows.
void raiseOpenFilesLimit();
