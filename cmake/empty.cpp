// A module with no sources yet still gives a library to link against.
