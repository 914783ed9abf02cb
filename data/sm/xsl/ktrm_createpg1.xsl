<?xml version="1.0" encoding="UTF-8"?>
<!--
  First page of the custom package wizard. Input: the lite repository's catalog (dtxsrcatalog,
  one dtx_package per package with its key and, when the catalog script knows it, its os).
  No parameters. The page holds the header frame, the choice of operating system and the
  catalog check frame that lists the packages; dots of an operating system travel as
  "%26%23x2E;" as the check frame expects them.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:template name="escape-dots">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '.')">
        <xsl:value-of select="substring-before($text, '.')"/>
        <xsl:text>%26%23x2E;</xsl:text>
        <xsl:call-template name="escape-dots">
          <xsl:with-param name="text" select="substring-after($text, '.')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="/">
    <xsl:variable name="packages" select="/dtxsrcatalog/dtx_package"/>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Create a custom package</xsl:with-param>
      </xsl:call-template>
      <body>
        <iframe name="top" class="wizheader" src="/ktrepository/createcsp?frame=top"
                title="Wizard header" width="100%" height="110" frameborder="0"></iframe>
        <h2>Step 1: operating system</h2>
        <p><xsl:value-of select="count($packages)"/>
          <xsl:choose>
            <xsl:when test="count($packages) = 1"> package in the repository.</xsl:when>
            <xsl:otherwise> packages in the repository.</xsl:otherwise>
          </xsl:choose>
        </p>
        <form method="get" action="/ktrepository/createcsp" target="checkcat">
          <input type="hidden" name="frame" value="checkcat"/>
          <select name="operatingsystem" id="operatingsystem">
            <option value="">All operating systems</option>
            <xsl:for-each select="$packages[@os != '' and
                                  not(@os = preceding-sibling::dtx_package/@os)]">
              <xsl:sort select="@os"/>
              <option>
                <xsl:attribute name="value">
                  <xsl:call-template name="escape-dots">
                    <xsl:with-param name="text" select="@os"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:value-of select="@os"/>
              </option>
            </xsl:for-each>
          </select>
          <input type="submit" value="Show packages"/>
        </form>
        <iframe name="checkcat" class="wizbody" src="/ktrepository/createcsp?frame=checkcat"
                title="Packages" width="100%" height="360" frameborder="0"></iframe>
        <iframe name="bottom" class="wizfooter" src="/ktrepository/createcsp?frame=bottom"
                title="Wizard footer" width="100%" height="20" frameborder="0"></iframe>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
