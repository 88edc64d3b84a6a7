# Runs oru-room on small inputs and checks its line and exit status.
# cmake -DTOOL=path/to/oru-room -P room_tool_test.cmake

set(work "${CMAKE_CURRENT_BINARY_DIR}/oru_room_tool_test")
file(MAKE_DIRECTORY "${work}")

function(check name input expected_code expected_out)
  file(WRITE "${work}/${name}.in" "${input}")
  execute_process(COMMAND ${TOOL} ${ARGN}
                  INPUT_FILE "${work}/${name}.in"
                  OUTPUT_VARIABLE out
                  RESULT_VARIABLE code)
  string(STRIP "${out}" out)
  if(NOT code EQUAL expected_code OR NOT out STREQUAL expected_out)
    message(SEND_ERROR "${name}: got [${code}] ${out}\n  expected [${expected_code}] ${expected_out}")
  endif()
endfunction()

check(decode_speaker "0a 01 61 15 00 00 00 3f 18 01" 0
  [[SpeakerInfo { sid: "a", level: 0.5, active: true }]] decode SpeakerInfo)
check(decode_error "22 01 ff" 1
  [[error: failed to decode Protobuf message: DataPacket.participant_identity: invalid string value: data is not UTF-8 encoded]]
  decode DataPacket)
check(decode_redacted "1a 03 72 3a 31" 0 [[IceServer { urls: [], username: "", credential: <redacted> }]] decode IceServer)
check(decode_bad_hex "0g" 1 [[error: not a hexadecimal digit: g]] decode IceServer)
check(encode_ping [[{"message": {"PingReq": {"timestamp": 1000, "rtt": 25}}}]] 0 "82 01 05 08 e8 07 10 19" encode SignalRequest)
check(encode_enum_name [[{"type": "answer", "mid_to_track_id": {"0": "t"}}]] 0 "0a 06 61 6e 73 77 65 72 22 06 0a 01 30 12 01 74"
  encode SessionDescription)
check(encode_leave [[{"reason": "ServerShutdown", "action": 2, "regions": {}}]] 0 "10 03 18 02 22 00" encode LeaveRequest)
check(encode_bytes [[{"value": {"UserPacket": {"payload": [1, 255], "topic": ""}}}]] 0 "12 06 12 02 01 ff 22 00" encode DataPacket)
check(encode_unknown_field [[{"nope": 1}]] 1 [[error: unknown field `nope` of LeaveRequest]] encode LeaveRequest)
check(encode_bad_type [[{"reason": "x"}]] 1 [[error: LeaveRequest.reason: unknown DisconnectReason value "x"]] encode LeaveRequest)

execute_process(COMMAND ${TOOL} types OUTPUT_VARIABLE types RESULT_VARIABLE code)
if(NOT code EQUAL 0 OR NOT types MATCHES "\nSignalResponse\n" OR NOT types MATCHES "^DataPacket\n")
  message(SEND_ERROR "types: got [${code}] ${types}")
endif()
execute_process(COMMAND ${TOOL} decode NoSuchType INPUT_FILE "${work}/decode_speaker.in" RESULT_VARIABLE code
                OUTPUT_QUIET ERROR_QUIET)
if(NOT code EQUAL 2)
  message(SEND_ERROR "unknown type: exit ${code}")
endif()
