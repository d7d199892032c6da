#version 120
#extension GL_ARB_texture_rectangle : enable
// Blur, first pass: the picture made smaller, each pixel the average of its
// patch of the picture (four filtered reads spread over the patch).
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform vec2 outputSize;

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec2 spread = 0.25 * inputImageSize / outputSize;
    gl_FragColor = 0.25 * (texture2DRect(inputImage, at + spread) + texture2DRect(inputImage, at - spread) +
                           texture2DRect(inputImage, at + vec2(spread.x, -spread.y)) +
                           texture2DRect(inputImage, at + vec2(-spread.x, spread.y)));
}
