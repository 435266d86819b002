# Thin wrappers around the CMake presets.
.PHONY: deps build demo test asan format format-check bench clean

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

demo: build
	./build/bin/quarn-profile demo

test: build
	ctest --preset default

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

format:
	git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-bench
