# Driver sources of bootscript/.
list(APPEND ULD_DRIVER_SOURCES
)
