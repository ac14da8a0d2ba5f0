# The documentation page's files, embedded into the binary.
add_library(trellis_assets INTERFACE)
