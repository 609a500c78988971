# Driver sources of identity/.
list(APPEND ULD_DRIVER_SOURCES
)
