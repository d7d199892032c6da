#version 120
#extension GL_ARB_texture_rectangle : enable
// Unsharp mask, first pass: a blurred copy of the picture at half its size,
// from four filtered reads around each pixel (each itself the average of four).
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float radius;  // pixels of a 720-line picture: twice the blur's deviation

void main() {
    // The reads' own averaging and the enlarging in the next pass blur by
    // about 0.9 pixel squared already; the reads' spread adds the rest.
    float sigma = 0.5 * radius * inputImageSize.y / 720.0;
    float d = sqrt(max(sigma * sigma - 0.9, 0.0));
    vec2 at = gl_TexCoord[0].st;
    gl_FragColor = 0.25 * (texture2DRect(inputImage, at + vec2(d, d)) + texture2DRect(inputImage, at - vec2(d, d)) +
                           texture2DRect(inputImage, at + vec2(d, -d)) + texture2DRect(inputImage, at + vec2(-d, d)));
}
