/* voqcheck: prints each entry of an archive with its decoded length and
 * "okay" or what went wrong, through the VOQ reading library and a read
 * callback over standard I/O. Exit status 1 when anything went wrong. */
#include <stdio.h>

#include <voq/voq.h>

static long read_file(void *context, void *buffer, size_t size)
{
	size_t got = fread(buffer, 1, size, (FILE *)context);
	return ferror((FILE *)context) ? -1 : (long)got;
}

static int count(void *context, const void *bytes, size_t size)
{
	(void)bytes;
	*(long long *)context += (long long)size;
	return 0;
}

int main(int argc, char *argv[])
{
	voq_archive *archive;
	struct voq_entry entry;
	FILE *file;
	int result, failed = 0;

	if (argc != 2 || (file = fopen(argv[1], "rb")) == NULL)
		return 2;
	if (voq_open_read(&archive, read_file, file) != VOQ_OK)
		return 2;
	while ((result = voq_next_entry(archive, &entry)) == VOQ_OK) {
		long long length = 0;
		result = voq_extract(archive, count, &length);
		printf("%s %lld %s\n", entry.name, length, result == VOQ_OK ? "okay" : voq_result_text(result));
		failed |= result != VOQ_OK;
	}
	failed |= result != VOQ_END;
	voq_close(archive);
	fclose(file);
	return failed;
}
