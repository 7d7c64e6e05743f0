# Serial transports, modem dialling and the serial-port API (label serial).
# Unit cases run over the fake device and pseudo-terminals; the end-to-end
# cases spawn nxprobe, cnsim and modemsim (the library starts ZoVarozu.exe);
# the modem dialogue end to end takes tens of seconds (label serial-slow, which
# -L serial and -L slow both select).
nx_add_test(Serial_test LABEL serial TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialFrame_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SerialTransport_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Modem_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SerialApi_test.cpp
  LIBS nxcom_obj nxcom_internal)

nx_add_test(Serial_e2e_test LABEL serial TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialLink_test.cpp LIBS nxcom_obj nxcom_internal)
add_dependencies(Serial_e2e_test nxprobe cnsim modemsim ZoVarozu RAVAVAD)

nx_add_test(Serial_slow_test LABEL serial-slow TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModemLink_test.cpp LIBS nxcom_obj nxcom_internal)
add_dependencies(Serial_slow_test nxprobe cnsim modemsim ZoVarozu RAVAVAD)
