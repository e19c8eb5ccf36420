# zq_preview_soak: the preview's controller on the simulated hardware under a
# real X server, switched between channels and audio inputs for a while, with
# its memory, descriptors, threads and status-line rate sampled. Run it with
# scripts/lib/preview-soak.bash (a private Xvfb and sound server).
add_executable(zq_preview_soak ${CMAKE_CURRENT_LIST_DIR}/preview_soak.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcessFigures.cpp)
target_compile_options(zq_preview_soak PRIVATE ${ZQ_WARNINGS})
target_link_libraries(zq_preview_soak PRIVATE zq_app_core)
