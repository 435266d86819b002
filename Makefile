# Thin wrappers around the CMake presets.
.PHONY: deps build demo screenshot test asan install-check format format-check bench clean

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

# The guided tour, then the same synthetic profile as a file, its HTML report
# and its timeline for trace viewers, and a changed run's report compared
# with it (in build/demo/).
DEMO_DIR := build/demo
demo: build
	./build/bin/quarn-profile demo
	@mkdir -p $(DEMO_DIR)
	./build/bin/quarn-profile synth --seed 1 --tiles 256 --samples 40000 -o $(DEMO_DIR)/demo.json
	./build/bin/quarn-profile report $(DEMO_DIR)/demo.json -o $(DEMO_DIR)/report.html
	./build/bin/quarn-profile synth --from $(DEMO_DIR)/demo.json --slow-kernel gemm_block=8 --late-tile 17=1500 -o $(DEMO_DIR)/demo-changed.json
	./build/bin/quarn-profile report $(DEMO_DIR)/demo-changed.json --compare $(DEMO_DIR)/demo.json -o $(DEMO_DIR)/compared.html
	./build/bin/quarn-profile timeline $(DEMO_DIR)/demo.json -o $(DEMO_DIR)/demo.perfetto-trace
	@echo
	@echo "report (open in a browser): $(abspath $(DEMO_DIR)/report.html)"
	@echo "a changed run compared with it: $(abspath $(DEMO_DIR)/compared.html)"
	@echo "timeline (open in a trace viewer): $(abspath $(DEMO_DIR)/demo.perfetto-trace)"

# The README's pictures of the demo's report and of the comparison, taken by
# the browser the tests use.
screenshot: demo
	node report/tools/screenshot.mjs $(DEMO_DIR)/report.html docs/images $(DEMO_DIR)/compared.html

test: build
	ctest --preset default
	bash scripts/python_tests.sh

# The Python package as users get it: a wheel and an sdist from `python -m
# build`, the wheel installed into a fresh virtual environment and tested.
.PHONY: python-wheel-check
python-wheel-check: build
	bash scripts/python_wheel_check.sh

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# Install into a scratch prefix and build a tiny consumer against the package,
# then again with the source tree added as a subproject.
install-check: deps
	bash scripts/check_consumer.sh

# Release build of the benchmarks, then every benchmark five times; the
# tables of docs/performance.md come from the medians (build-bench/bench.json).
BENCH_FLAGS ?= --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

bench: deps
	cmake --preset bench
	cmake --build --preset bench
	./build-bench/bin/quarn-bench $(BENCH_FLAGS) \
		--benchmark_out=build-bench/bench.json --benchmark_out_format=json
	python3 bench/summarize.py build-bench/bench.json

# Peak memory of `calibrate` against the number of profiles (not run by CI).
.PHONY: bench-calibrate-memory
bench-calibrate-memory: deps
	cmake --preset bench
	cmake --build --preset bench
	bash bench/calibrate_memory.sh 200000 build-bench/bin

# A generated document over 4 GiB read by the Release tool, checked, with
# time and peak memory (not run by CI: about 6 GB of disk, some minutes).
.PHONY: big-read-check
big-read-check: deps
	cmake --preset bench
	cmake --build --preset bench --target quarn-profile
	bash scripts/big_read_check.sh build-bench/bin/quarn-profile

# The tool's default query against the same query in pandas (not run by CI);
# installs Debian's pandas only when it is missing.
.PHONY: bench-pandas
bench-pandas: deps
	@dpkg-query -W -f='$${Status}' python3-pandas 2>/dev/null | grep -q "install ok installed" || \
		{ sudo=$$([ "$$(id -u)" -eq 0 ] || echo sudo); $$sudo apt-get update -qq && $$sudo apt-get install -y -qq python3-pandas; }
	cmake --preset bench
	cmake --build --preset bench
	bash bench/compare_pandas.sh 1000000 build-bench/bin

# The fuzzers (clang, libFuzzer, ASan and UBSan, in build-fuzz/), each run for
# FUZZ_SECONDS from its seeds; fuzz-long runs each for an hour. Crashing inputs
# land in build-fuzz/fuzz-crashes/ (docs/testing.md).
FUZZ_SECONDS ?= 60
FUZZ_LONG_SECONDS ?= 3600

.PHONY: fuzz fuzz-long
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

fuzz-long: deps
	FUZZ_SECONDS=$(FUZZ_LONG_SECONDS) bash fuzz/run.sh

format:
	git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-bench build-fuzz
