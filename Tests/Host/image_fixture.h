/*
 * The fixture the disk file-system tests share: a scratch directory
 * (m_Dir), the image and VFS shims reset and the log cleared before each
 * test; after it, every image handle was closed and no access fell outside
 * an image. Include after host_rename.h, like the shims' headers.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host_shim.h"
#include "image_shim.h"
#include "image_tools.h"
#include "vfs_core_shim.h"

class ImageTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/kovra_image_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		m_Dir = tmpl;
		ImageShim_Reset();
		VfsCoreShim_SetIds(0, 0);
		HostShim_ClearLog();
	}

	void TearDown() override
	{
		EXPECT_EQ(ImageShim_OpenHandles(), 0);
		EXPECT_EQ(ImageShim_OutOfRange(), 0);
		imgtools::Sh("rm -rf " + imgtools::Q(m_Dir));
	}

	std::string m_Dir;
};
