// The file-system layer on Windows.
#ifdef _WIN32
#error "The Windows file-system layer is not built yet"
#endif
