# The Qt window; replaced by the real shell once it exists.
add_library(vesk_shell STATIC ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_none.cpp)
target_link_libraries(vesk_shell PUBLIC vesk_app)
