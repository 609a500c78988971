# Driver sources of flash/.
list(APPEND ULD_DRIVER_SOURCES
)
