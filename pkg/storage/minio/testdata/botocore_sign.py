"""Signs S3 requests with botocore, an independent SigV4 implementation, at a fixed time.

  botocore_sign.py presign  ACCESS SECRET REGION URL AMZDATE EXPIRES   -> presigned URL
  botocore_sign.py header   ACCESS SECRET REGION METHOD URL AMZDATE BODY -> Authorization
"""
import datetime
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def freeze(amz_date):
    fixed = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")

    class Frozen(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

    botocore.auth.datetime.datetime = Frozen


def main():
    mode = sys.argv[1]
    if mode == "presign":
        access, secret, region, url, amz_date, expires = sys.argv[2:8]
        freeze(amz_date)
        req = AWSRequest(method="GET", url=url)
        botocore.auth.S3SigV4QueryAuth(Credentials(access, secret), "s3", region, expires=int(expires)).add_auth(req)
        print(req.url)
    elif mode == "header":
        access, secret, region, method, url, amz_date, body = sys.argv[2:9]
        freeze(amz_date)
        req = AWSRequest(method=method, url=url, data=body.encode())
        botocore.auth.S3SigV4Auth(Credentials(access, secret), "s3", region).add_auth(req)
        print(req.headers["Authorization"])


main()
