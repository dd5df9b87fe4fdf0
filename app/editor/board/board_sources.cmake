# The board page: editing model, chain of pedal cards, readiness, budget check, model picker.
list(APPEND ORVEX_EDITOR_SOURCES
  ${PROJECT_SOURCE_DIR}/app/editor/board/board_readiness.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/local_model_picker.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/pedal_card.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/pedalboard_model.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/veltrix_compatibility.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_board.cpp)
list(APPEND ORVEX_EDITOR_LIBS orvex_backend_catalog orvex_backend_transport)
