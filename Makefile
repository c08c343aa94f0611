# Kovra: thin entry point over CMake + Ninja.
#   make          build the kernel, the test image, host tests and user programs
#   make run      build and boot Kovra in qemu (serial console on this terminal)
#   make test     build and run every test (host unit tests and qemu boot tests)
#   make bench    print performance figures

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
QEMU ?= qemu-system-i386
MEM ?= 64M
APPEND ?=

.PHONY: all deps run test bench clean format

all: $(BUILD)/build.ninja
	ninja -C $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_ASM_COMPILER=clang
	ln -sf $(BUILD)/compile_commands.json compile_commands.json

deps:
	@Tools/install-deps.sh

run: deps all
	@Tools/run-qemu.sh $(BUILD)/kovra.elf $(MEM) "$(APPEND)"

test: deps all
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure --timeout 300

bench: deps all
	python3 Tests/Boot/bench.py --build $(BUILD)

format:
	find KernelLand Tests Usermode -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
